#include "app/application.h"

int main(int argc, char** argv)
{
    return quorax::runApplication(argc, argv);
}
